// <fcntl.h> for the test helpers, without glibc's GNU additions: their
// "struct file_handle" would clash with the platform layer's file_handle.
#pragma once

#pragma push_macro("__USE_GNU")
#undef __USE_GNU
#include <fcntl.h>
#pragma pop_macro("__USE_GNU")
