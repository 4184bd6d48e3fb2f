#pragma once

#include <exception>

namespace pellaquin {

// Completion of a spawned task: an exception that escaped it is reported as
// a warning, never dropped.
void ReportEscaped(std::exception_ptr error);

}  // namespace pellaquin
