// Export macro of the text-conversion library: marks what libqozel_i18n
// exports; everything else in it is hidden.
#ifndef TAV_I18N_EXPORT_HPP
#define TAV_I18N_EXPORT_HPP

#define TAV_I18N_API __attribute__((visibility("default")))

#endif
