// The family's support library, as far as the message library uses it: a
// thin layer over the C and C++ standard libraries and the environment.
//
// These names are internal to the library; none of them is exported.
#pragma once

#include <cstddef>
#include <cstdio>

// ---- memory -------------------------------------------------------------

// malloc/realloc; when an allocation fails and a low-memory handler is
// installed, the handler is told (threshold, request) before null returns.
void* kbl_malloc(size_t size);
void* kbl_realloc(void* block, size_t size);

// Low-memory handler: told the threshold and the request that ran short;
// returns 1 while memory is still available.
using CorvaneMemHandler = int (*)(size_t threshold, size_t request);

// Exchanges the process-wide handler and threshold: installs *handler and
// *threshold and hands the previous pair back in the same places.
void corvane_mem_recover_func(CorvaneMemHandler* handler, size_t* threshold);

void* gmem_vl_malloc(const char* tag, size_t size);
void gmem_vl_free(void* block);

// ---- strings and numbers ----------------------------------------------

int kbl_strcmp(const char* a, const char* b); // null only equals null
int gparse_strlength(const char* s);
char* gparse_strncpy(char* dst, const char* src, int n);
char* gparse_strncat(char* dst, const char* src, int n);
// A number as text with `width` characters room and `precision` digits.
char* gparse_dbltoas(double value, int width, int precision, char* out);
char* gparse_flttoas(float value, int width, int precision, char* out);
double gmath_quiet_nan();

// ---- environment, files, paths ------------------------------------------

const char* kbl_getenv(const char* name);
void kbl_sleep(int seconds);
FILE* kbl_fopen(const char* path, const char* mode);
int kbl_fclose(FILE* stream);

int gfile_getdefpath(char* buffer, int size);
// Drive prefixes do not exist here: always 0 with length 0.
int gfile_hasdrv(const char* path, int* length);
// Non-zero when the last path component has an extension; its position.
int gfile_hasext(const char* path, int* position);
int gui_chdir(const char* path);

int gui_env_init();
int gui_env_deinit(int);
int gui_env_get_vl(const char* name, char* buffer, int size);
int gui_env_expand_str(const char* text, char* buffer, int size);
int gui_env_open(const char* name);
int gui_env_get(int handle, const char* name, char* buffer, int size);

int astr_get_environment(const char* name);
int astr_set_environment(const char* name);
int astr_environment_string(const char* key, char* buffer, int size);
int astr_close_environment();

// Debug switches. The variable named `name` (for the family,
// "CORVANE_DEBUG_MODE") holds a list of areas separated by commas or blanks,
// each optionally with a level, "area=level"; "all" names every area. An
// area is active for `level` when it is listed with at least that level
// (a bare area has level 1).
int is_debug_mode_active_for(const char* name, const char* area, int level, int reserved);
