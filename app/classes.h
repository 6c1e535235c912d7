// Class registration of the whole program.
#pragma once

// Builds the class registry: every class module in the fixed order (see
// app/classes.cpp). Runs once; later calls do nothing.
void register_all_classes();
