#!/bin/sh
# Fails when the library exports a symbol outside its interface: anything but
# tav::instance names (with their type information, virtual tables and
# thunks), the three build texts and the error category objects shared with
# the caller (listed by name below). Each of those must be exported.
set -eu
lib=$1
symbols=$(nm -D --defined-only -C "$lib" | awk '{ $1=""; $2=""; sub(/^  /, ""); print }')
[ -n "$symbols" ] || { echo "no exported symbols in $lib"; exit 1; }
shared_categories='boost::asio::error::get_misc_category()::instance
boost::asio::error::get_netdb_category()::instance
boost::asio::error::get_addrinfo_category()::instance
boost::system::detail::cat_holder<void>::system_category_instance
boost::system::detail::cat_holder<void>::generic_category_instance'
bad=$(printf '%s\n' "$symbols" | grep -Ev '^((typeinfo|typeinfo name|vtable|VTT) for |(non-)?virtual thunk to )?tav::instance::' |
      grep -Ev '^libqozel_instance_(version|build_date|relative_path)$' |
      grep -Fxv "$shared_categories" || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"
  printf '%s\n' "$bad"
  exit 1
fi
for v in libqozel_instance_version libqozel_instance_build_date libqozel_instance_relative_path; do
  printf '%s\n' "$symbols" | grep -qx "$v" || { echo "missing export: $v"; exit 1; }
done
printf '%s\n' "$shared_categories" | while IFS= read -r v; do
  printf '%s\n' "$symbols" | grep -Fqx "$v" || { echo "missing export: $v"; exit 1; }
done
printf '%s\n' "$symbols" | grep -q '^tav::instance::Controller::Controller' ||
  { echo "missing export: tav::instance::Controller"; exit 1; }
echo "exports ok: $(printf '%s\n' "$symbols" | wc -l) symbols"
