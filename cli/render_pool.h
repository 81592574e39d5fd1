// Several files rendered side by side, one worker process each at a time:
// the library keeps its tick interval, notification records and console
// sink module-wide and asks its client to serialise every call, so threads
// in one process could not share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvora::cli {

// Renders file index in a worker. Lines for the user go to say, the music
// done so far to progress; the result is the file's error line (without
// "kelvora: "), or empty on success.
using RenderFile =
    std::function<std::string(size_t index, const std::function<void(const std::string &)> &say,
                              const std::function<void(uint64_t)> &progress)>;

// Renders files 0 to count - 1 with at most jobs workers (0: one per core),
// lines and errors printed as they come, a progress bar when standard error
// is a terminal. Returns the number of files that failed.
int renderInWorkers(size_t count, unsigned jobs, const std::vector<std::string> &names,
                    const RenderFile &render);

}  // namespace kelvora::cli
