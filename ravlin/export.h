/* The library's export marks. The shared library is built with hidden
 * visibility; RAVLIN_API marks its C entry points (ravlin.h) and
 * RAVLIN_CXX_API the C++ calls the tool and the window use (repair_api.h,
 * rebuild_api.h, block_map.h). Nothing else is exported. */
#ifndef RAVLIN_EXPORT_H
#define RAVLIN_EXPORT_H

#if defined(__GNUC__)
#define RAVLIN_API __attribute__((visibility("default")))
#define RAVLIN_CXX_API __attribute__((visibility("default")))
#else
#define RAVLIN_API
#define RAVLIN_CXX_API
#endif

#endif
