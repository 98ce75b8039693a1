// Small utilities of the interface that every layer uses: owned strings,
// argument lists, sleeping, category words. Internal; the C interface is in
// zelm.h (zelm_util_*).
#pragma once

namespace zelm::state {

// Replaces an owned string with a malloc'd copy of `src` (null for null or
// empty); false with ZELM_E_MALLOC.
int assign_string(char** field, const char* src);
int string_length(const char* s);
// Takes `count` arguments out of argv at `index`.
int compress_args(char** argv, int index, int* argc, int count);
int sleep(int seconds, int milliseconds);
// Also serves as a callback that does nothing.
void ignore_signal(int);

int category_to_int(const char* word, int* code);
int int_to_category(int code, char* word);

} // namespace zelm::state
