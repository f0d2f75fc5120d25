// The settings enumerations shared by the solve request, the settings file and the UI.
// Their numeric values are stored in files; never reorder them.
#pragma once

#include <cstdint>

namespace norvik {

enum class SolverDevice : uint8_t { Cpu = 0, Gpu = 1, Auto = 2 };
enum class Algorithm : uint8_t { Dcfr = 0, HsDcfr15 = 1 };
enum class ExportFormat : uint8_t { Json = 0, Norvik = 1 };

}  // namespace norvik
