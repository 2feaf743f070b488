// A whisper.cpp model file, walked before whisper.cpp reads it: its loader trusts the header and
// aborts the process on a file of another kind.
#pragma once

#include <string>

struct whisper_context;
struct whisper_context_params;

namespace holvarn {

// What is wrong with the file at `path` as a whisper.cpp model ("" when nothing is): that it cannot be
// read, is another kind of file, has a header whisper.cpp cannot build a model from, or ends early.
std::string whisper_model_problem(const std::string & path);

// ggml ends the process on a failed assertion, after a debugger backtrace that goes to standard output
// (the reply channel); so does an uncaught exception. From this call on, such an end writes only
// "PROGRAM: stopped: " and the reason to standard error; during load_whisper it writes
// `load_failure_line` after that and ends with status 3 instead of an abort.
void guard_aborts(const char * program, const char * load_failure_line);

// whisper.cpp's context for the file once whisper_model_problem has found nothing wrong with it;
// null with the reason in `problem` otherwise.
whisper_context * load_whisper(const std::string & path, const whisper_context_params & params, std::string & problem);

}  // namespace holvarn
