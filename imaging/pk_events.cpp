#include "imaging/pk_events.h"

void PK_vInitialize() {}
void PK_vFreeEventLists() {}
