#include "language/langnames.h"
