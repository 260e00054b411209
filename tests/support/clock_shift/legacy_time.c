/* The wall clock as code built without a 64-bit time_t reads it (the 32-bit
 * xmlrpc-c the services link on i386): glibc's plain time(), not __time64. */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS

#include <time.h>

long long legacy_time(void) { return (long long)time(NULL); }
