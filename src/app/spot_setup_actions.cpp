// SolverApp's bet-sizing profile actions: picking a library profile and the two saves of the
// Save bet sizing profile window. Every profile that enters the configuration is clamped to
// the setup's ranges at once; every write replaces its file atomically, and a failed one
// says so and leaves the active profile's name as it was.
#include "src/app/solver_app.h"

#include "src/spot/action_model.h"
#include "src/spot/spot_limits.h"

#include <fmt/format.h>

namespace norvik {

void SolverApp::apply_bet_profile(const BetSizingProfile& profile) {
    apply_profile(profile, tree_config);
    clamp_tree_config(tree_config);
}

void SolverApp::load_library_profile(const std::filesystem::path& relative, ui::Instant now) {
    if (!settings.profiles_folder) return;
    auto profile = load_profile(*settings.profiles_folder / relative);
    if (!profile.ok()) return set_status(fmt::format("Couldn't load profile: {}", profile.error()), StatusKind::Error, now);
    apply_bet_profile(profile.value());
    profile_name = profile_entry_label(relative);
}

void SolverApp::open_save_profile_window() {
    save_profile_name = profile_name;
    save_profile_error.reset();
    save_profile_open = true;
}

bool SolverApp::save_profile_to_library(ui::Instant now) {
    save_profile_error = profile_name_problem(save_profile_name);
    if (save_profile_error) return false;
    if (!settings.profiles_folder) {
        save_profile_error = "Set a profiles library folder first.";
        return false;
    }
    const std::string stem = profile_file_stem(save_profile_name);
    const BetSizingProfile profile = profile_from_config(std::string(trim_unicode_whitespace(save_profile_name)), tree_config);
    if (auto st = save_profile(profile, *settings.profiles_folder / (stem + ".json")); !st.ok()) {
        set_status(fmt::format("Couldn't save profile: {}", st.error()), StatusKind::Error, now);
        return false;
    }
    profile_name = stem;
    return true;
}

bool SolverApp::save_profile_to_file(ui::Instant now) {
    save_profile_error.reset();
    const std::string name(trim_unicode_whitespace(save_profile_name));
    FileDialogRequest req;
    req.kind = FileDialogKind::Save;
    req.filters = {FileFilter{"JSON profile", {"json"}}};
    if (!profile_name_problem(name)) req.file_name = profile_file_stem(name) + ".json";
    auto answer = file_dialogs().show(req);
    if (!answer.ok()) {
        set_status(fmt::format("Couldn't save profile: {}", answer.error()), StatusKind::Error, now);
        return false;
    }
    if (!answer.value()) return true;  // cancelled: the window closes, nothing written
    const std::filesystem::path& path = *answer.value();
    if (auto st = save_profile(profile_from_config(name, tree_config), path); !st.ok()) {
        set_status(fmt::format("Couldn't save profile: {}", st.error()), StatusKind::Error, now);
        return false;
    }
    std::string stem = path.stem().string();
    profile_name = stem.empty() ? name : stem;
    return true;
}

}  // namespace norvik
