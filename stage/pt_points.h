#pragma once

// Stored points and the cursor trail.
int PT_iInitTrail();
