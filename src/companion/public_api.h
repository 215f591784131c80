#ifndef VELIMAGE_COMPANION_PUBLIC_API_H
#define VELIMAGE_COMPANION_PUBLIC_API_H

// The public header with its declarations made visible outside the shared object, which is
// otherwise built with hidden visibility; the export map then keeps exactly these.
#pragma GCC visibility push(default)
#include <velimage.h>
#pragma GCC visibility pop

#endif
