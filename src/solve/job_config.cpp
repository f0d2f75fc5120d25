/*
 * Copies a job's range texts, name and tree settings into a SolutionMeta, next to the iteration
 * count and exploitability the caller passes in.
 */
#include "src/solve/job_config.h"

namespace norvik {

SolutionMeta tree_config_with_result(const Job& job, uint32_t iterations, float exploitability) {
    SolutionMeta meta;
    meta.format_marker = 1;
    meta.iterations = iterations;
    meta.exploitability = exploitability;
    meta.config = tree_config_from_job(job);
    meta.oop_range = job.oop_range;
    meta.ip_range = job.ip_range;
    meta.profile_name = job.name;
    return meta;
}

}  // namespace norvik
