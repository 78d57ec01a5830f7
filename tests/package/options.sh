# The options that the command's --help lists, one a line, sorted
# ("-h,--help" gives -h and --help): the lines indented by two that begin
# with an option (the wrapped words of an entry are indented further, and
# may begin with an option they name). Sourced by the tests of this folder.
help_options() {
  "$1" --help | sed -nE 's/^  ((-[A-Za-z0-9],)?--[a-z][a-z0-9-]*).*/\1/p' | tr ',' '\n' | sort -u
}
