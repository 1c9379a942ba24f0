#pragma once

// The PK event lists.
void PK_vInitialize();
void PK_vFreeEventLists();
