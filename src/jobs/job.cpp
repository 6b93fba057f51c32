/*
 * Gives job states their text and provides the default debug rendering of a job, built from its
 * dynamic type and its String text.
 */
#include "jobs/job.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include <fmt/format.h>

namespace jobs {

std::string_view String(JobState state) {
  switch (state) {
    case Planned:
      return "Planned";
    case Running:
      return "Running";
    case Finished:
      return "Finished";
    case Failed:
      return "Failed";
    default:
      return "";
  }
}

std::string Job::DebugString() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Uses the mangled name when demangling fails. The text is copied here, before the buffer is
  // freed.
  std::string type = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  return fmt::format("{}{{{}}}", type, String());
}

}  // namespace jobs
