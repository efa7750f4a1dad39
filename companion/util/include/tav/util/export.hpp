// Export macro of the utility library: marks what libqozel_util exports;
// everything else in it is hidden.
#ifndef TAV_UTIL_EXPORT_HPP
#define TAV_UTIL_EXPORT_HPP

#define TAV_UTIL_API __attribute__((visibility("default")))

#endif
