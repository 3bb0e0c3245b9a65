#include "uPublic.h"
