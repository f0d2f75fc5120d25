// Native solution files (.nrx) in one include: the header constants and probe
// (header.h), the saved record types (model.h), saving a solved game (writer.h) and
// opening one into a live solver (rebuild.h). The remaining headers of this folder are
// the layers beneath: byte rules, layouts, row quantisation, structure check.
#pragma once

#include "src/solution_io/header.h"
#include "src/solution_io/model.h"
#include "src/solution_io/rebuild.h"
#include "src/solution_io/writer.h"
