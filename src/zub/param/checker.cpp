#include "zub/param/param.h"
