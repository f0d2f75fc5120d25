#include "src/solution_io/rebuild.h"

#include "poker_eval/eval/seven.h"
#include "src/solution_io/engine_tree.h"
#include "src/solution_io/reader.h"


namespace norvik {

Result<gto::Solver> rebuild_solver(LoadedSolution l, const poker_eval::HandEvaluator* shared_evaluator) {
    auto tree = engine_from_stored(l.tree);
    if (!tree) return Error{tree.error()};
    l.tree = StoredTree{};  // the records' memory goes before the stores are allocated
    try {
        poker_eval::HandEvaluatorHandle evaluator;
        if (!shared_evaluator) evaluator = poker_eval::build_seven_eval_tables();
        const poker_eval::HandEvaluator& tables = shared_evaluator ? *shared_evaluator : *evaluator;
        std::optional<std::vector<std::vector<uint8_t>>> saved;
        if (!l.byte_rows.empty()) saved = std::move(l.byte_rows);
        auto built = gto::from_live(std::move(tree).value(), std::move(l.board), std::move(l.oop_combos),
                                    std::move(l.ip_combos), tables, false, 0, false, std::move(saved));
        poker_eval::drop_hand_evaluator(evaluator);
        if (!built) return err("rebuild solver: {}", built.error());
        gto::Solver solver = std::move(built).value();
        if (solver.strategy_sum.kind() != gto::StoreKind::U8) {
            for (size_t i = 0; i < l.float_rows.size(); ++i) {
                // Single-action nodes hold no live row; their stored sums carry nothing.
                if (!l.float_rows[i].empty() && solver.strategy_sum.row_len(i) != 0)
                    gto::write_node(solver.strategy_sum, i, l.float_rows[i]);
            }
        }
        // Version-2 files carry EV caches priced by an older chance rule; they are dropped
        // so that every reader recomputes EVs of the stored strategies in the true game.
        l.ev_lists = {};
        solver.iteration = l.iteration_counter;
        return solver;
    } catch (const Panic& p) {
        return err("rebuild solver: {}", p.what());
    }
}

Result<OpenedSolution> read_solution_file(const std::filesystem::path& path) {
    auto loaded = load_solution_file(path);
    if (!loaded) return Error{loaded.error()};
    SolutionMeta meta = loaded->meta;
    auto solver = rebuild_solver(std::move(loaded).value());
    if (!solver) return Error{solver.error()};
    return OpenedSolution{std::move(solver).value(), std::move(meta)};
}

}  // namespace norvik
