// Export macro of libqozel_instance: every class and function of the public
// interface carries it; everything else in the library is hidden.
#ifndef TAV_INSTANCE_EXPORT_HPP
#define TAV_INSTANCE_EXPORT_HPP

#define TAV_INSTANCE_API __attribute__((visibility("default")))

#endif
