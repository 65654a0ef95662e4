#!/usr/bin/env bash
# Installs the package as a user would, with pip and nothing from an index,
# and runs its tests against the installed copy.
#   run.sh PYTHON PACKAGE_DIR      (under run_binding_test.sh)
set -euo pipefail
python=$1
package=$2
work=${ORVAN_TEST_TMP:?run me under run_binding_test.sh}

# pip builds inside the tree it is given; a copy keeps the source clean and
# lets runs go side by side.
cp -R "$package" "$work/src"
rm -rf "$work/src/build" "$work/src"/*.egg-info
PIP_ROOT_USER_ACTION=ignore "$python" -m pip install --quiet --no-index --no-build-isolation --no-deps \
  --disable-pip-version-check --target "$work/site" "$work/src"

export ORVAN_PY_SITE="$work/site"
cd "$work"
PYTHONPATH="$work/site" PYTHONDONTWRITEBYTECODE=1 "$python" -m unittest discover -v -s "$work/src/tests" -p 'test_*.py'
