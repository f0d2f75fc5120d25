// The headless modes this build provides; each slots into the dispatcher here.
#include "src/shell/cli.h"

#include "src/export/batch_export.h"
#include "src/export/reexport_mode.h"
#include "src/grade_ev/grade.h"
#include "src/solve/sweep.h"

namespace norvik {

CliModes default_modes() {
    CliModes m;
    m.dcfr_sweep = [](const std::string& job, uint32_t iters) { return run_dcfr_sweep(job, iters); };
    m.grade_ev = [](const std::string& session, const std::string& out) { return run_grade_ev(session, out); };
    m.reexport = [](const std::vector<std::string>& args) { return run_reexport_mode(args); };
    m.batch_export = [](const std::vector<std::string>& args) { return run_batch_export_mode(args); };
    return m;
}

}  // namespace norvik
