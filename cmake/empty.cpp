// The objects of a module come from its _code library.
