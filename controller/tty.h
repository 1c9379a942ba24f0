#pragma once

// Serial ports COM1..COM6.
int TTY_iInit();
