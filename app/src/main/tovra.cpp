// The root state's member functions live beside the code of their own concern: start-up and
// the tick in the shell's files, dispatch and the overlay tick with the actions, render and
// hover with the main view.
#include "app/src/main/tovra.h"
