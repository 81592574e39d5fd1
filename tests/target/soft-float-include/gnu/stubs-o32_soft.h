/* The distribution ships its C library for the hard-float ABI only, and its
** headers ask for this file when compiling soft-float. It lists the C
** library's unimplemented functions, which are the same for both ABIs; the
** library core calls none of them anyway. */
#include <gnu/stubs-o32_hard.h>
