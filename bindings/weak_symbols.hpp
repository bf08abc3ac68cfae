// Functions that exist only from CPython 3.13 on, referenced by the binding
// library's headers. Declaring them weak lets the module load into another
// interpreter version far enough for its entry point to refuse it with a clear
// ImportError, instead of the dynamic linker failing on an unresolved symbol.
// They are only called after the version check has passed.
#pragma once

#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#pragma weak PyThreadState_GetUnchecked
