// Work that start-up does once and the program never needs again, done in a
// child process made for it: the child hands its answer back through a pipe
// and takes everything it wrote with it when it ends, so that none of that
// memory stays written for the server's life.
#pragma once

#include <cstddef>

#include <sys/types.h>

// Runs `work(out, context)` in a child process; `work` writes its answer on
// the descriptor `out` and returns true once all of it is written. Reads the
// answer into `answer`, at most `size` bytes, and returns its length; -1 when
// no child could be made, or it ended without its whole answer or with more
// than `size` bytes: the caller then does the work itself, which gives the
// same answer and leaves its memory behind. The child writes nothing else:
// the output still buffered is the parent's alone. Prints nothing and never
// ends the process.
ssize_t AnswerFromChild(bool (*work)(int out, const void* context),
                        const void* context, void* answer, size_t size);
