#pragma once

// The lens changer.
int LENS_iReadConfig();
void LENS_vClose();
