#include "stage/pt_points.h"

int PT_iInitTrail() { return 0; }
