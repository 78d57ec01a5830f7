# The options that the command's --help lists, one a line, sorted
# ("-h,--help" gives -h and --help). Sourced by the tests of this folder.
help_options() {
  "$1" --help | sed -nE 's/^ +((-[A-Za-z0-9],)?--[a-z][a-z0-9-]*).*/\1/p' | tr ',' '\n' | sort -u
}
