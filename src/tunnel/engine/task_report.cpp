/*
 * Rethrows the exception a finished task left behind, to get at its message for the warning.
 */
#include "tunnel/engine/task_report.h"

#include "base/status.h"

namespace pellaquin {

void ReportEscaped(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    WarnError(Error(e.what()), "A tunnel task failed.");
  }
}

}  // namespace pellaquin
