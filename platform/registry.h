// The registry stand-in's own operation, beside the loader's two in the
// public header: the tests start from an empty registry. Not exported.
#pragma once

extern "C" void kelvoraResetRegistry(void);
