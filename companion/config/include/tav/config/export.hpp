// Export macro of the settings library: marks what libqozel_config exports;
// everything else in it is hidden.
#ifndef TAV_CONFIG_EXPORT_HPP
#define TAV_CONFIG_EXPORT_HPP

#define TAV_CONFIG_API __attribute__((visibility("default")))

#endif
