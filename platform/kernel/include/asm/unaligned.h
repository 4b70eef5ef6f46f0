/* Host stand-in: everything lives in hostk/hostk.h. */
#include <hostk/hostk.h>
