// Compiles the generated components once with the library's warnings.
#include "halvern/game/GameComponents.hpp"
