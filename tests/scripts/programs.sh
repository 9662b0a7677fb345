# Sourced by the scripts' tests that run a script on a pretend machine.
# link_programs FOLDER PATTERN... links this machine's programs into FOLDER,
# each by its first name on a usual PATH, but those whose name matches a
# PATTERN (the ones the test takes away or puts a stand-in for).
link_programs() {
  local folder=$1 d f name pattern skip programs
  shift
  local -A seen=()
  for d in /usr/local/bin /usr/bin /bin /usr/sbin /sbin; do
    programs=()
    for f in "$d"/*; do
      name=${f##*/}
      skip=0
      for pattern; do [[ $name != $pattern ]] || skip=1; done
      ((skip == 0)) && [ -z "${seen[$name]:-}" ] || continue
      seen[$name]=1
      programs+=("$f")
    done
    ((${#programs[@]} == 0)) || ln -s "${programs[@]}" "$folder/"
  done
}
