# Sourced by the test scripts: `phase NAME COMMAND...` runs the command and
# prints how long it took, so a slow CI run shows where its time went.
phase() {
  local name=$1; shift
  local start=$SECONDS rc=0
  "$@" || rc=$?
  echo "--- $name: $((SECONDS - start)) s"
  return $rc
}
