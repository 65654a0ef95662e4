# The bindings' files that a package installs: the sources for the programs
# that load the libraries from C#, Pascal or Python, named one by one. A
# folder would take whatever a build or an editor left in it (pip leaves
# build/ and *.egg-info/ beside pyproject.toml). The tests check this list
# against what git tracks, and the Windows stage the installed folder
# against this list.
set(ORVAN_BINDING_FILES
  csharp/OrvanNetPrn.cs
  pascal/OrvanNetPrn.pas
  pascal/OrvanPrint.pas
  pascal/OrvanReceipt.pas
  python/README.md
  python/orvannetprn/__init__.py
  python/orvannetprn/receipt.py
  python/pyproject.toml)
