// The Range Editor window and the Import range window: drawing only. Every change goes
// through the plain logic of src/app/range_editor.h onto the application's range vectors,
// so what the window shows is recomputed each frame and the next solve reads the edit.
#pragma once

#include "src/app/solver_app.h"
#include "src/ui/main_window.h"

namespace norvik::ui {

// Drawn by the main window while `range_editor_open` is set; clears it on close.
void show_range_editor(SolverApp& app, UiContext& ui);
// Drawn while `import_range_open` is set; clears it on close.
void show_import_range(SolverApp& app);
// Reads a library file for the edited player: loads it, or opens Import range with its
// text and the parse message.
void load_range_library_file(SolverApp& app, const std::filesystem::path& path);

// The Range menu's actions. Each blocks on its dialog; a cancelled dialog changes nothing,
// and a file that cannot be read or written says why in the status toast.
void open_range_from_file(SolverApp& app, Instant now);
void save_current_range_to_file(SolverApp& app, Instant now);
void set_ranges_folder(SolverApp& app, Instant now);

// The Bet sizing menu's actions: a profile file applied to the tree configuration (a file
// that cannot be read or is no profile says why and changes nothing), the profiles folder.
void open_profile_from_file(SolverApp& app, Instant now);
void set_profiles_folder(SolverApp& app, Instant now);

}  // namespace norvik::ui
