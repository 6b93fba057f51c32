// Request data as template values.
//
// The data table holds values of any C++ type; templates see them through
// these conversions: texts, numbers and flags as themselves, handlebars
// values unchanged, error values as their text (cut as a log line cuts it,
// base::CutShown), console records as objects
// of their fields (never password fields or hashes), the route list, the
// request (without cookies, authorization headers or password fields) and
// validation errors. Other types can be registered at start-up; values of an
// unknown type are left out.
//
// Thread safety: RegisterTemplateType belongs to start-up; ToTemplateValue
// may be called from any thread afterwards.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <typeindex>

#include "handlebars/value.h"
#include "web/request.h"

namespace actions::ctx {

using TemplateConverter = std::function<handlebars::Value(const std::any&)>;

void RegisterTemplateType(std::type_index type, TemplateConverter fn);

// The value as templates see it; null for an unknown type.
handlebars::Value ToTemplateValue(const std::any& v);
// The whole table as one object.
handlebars::Value ToTemplateData(const std::map<std::string, std::any, std::less<>>& data);

// The request as an object: Method, URL, Proto, Host, RemoteAddr, Header
// and Form, with credentials left out and each long value (the URL, a
// header's or a field's value) cut at the log's bound for a value
// (base/log_text.h) with how many bytes were left out.
handlebars::Object RequestObject(const web::Request& r);
// True for header fields that carry credentials (Cookie, Authorization, ...).
bool IsSecretHeader(std::string_view name);
// True for form field names that hold passwords.
bool IsSecretField(std::string_view name);

}  // namespace actions::ctx
