// Test helper for protobuf schema tests: a one-line description of a
// message's fields that a table of expected schemas can be compared with.
//
// Thread safety: a pure function.
#pragma once

#include <string>

#include <google/protobuf/descriptor.h>

namespace kestrodb::services::meta {

// "<number> <name> <type> <req|opt|rep>" for each field in declaration
// order, joined by "; "; message-typed fields give the message's name.
inline std::string DescribeFields(const google::protobuf::Descriptor* d) {
  using google::protobuf::FieldDescriptor;
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    std::string type = f->type() == FieldDescriptor::TYPE_MESSAGE ? f->message_type()->name() : f->type_name();
    const char* label = f->is_required() ? "req" : f->is_repeated() ? "rep" : "opt";
    if (!out.empty()) out += "; ";
    out += std::to_string(f->number()) + " " + f->name() + " " + type + " " + label;
  }
  return out;
}

}  // namespace kestrodb::services::meta
