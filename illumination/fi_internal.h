#pragma once
// What the illuminator's motors and its commands share.

// A fault the controller cannot go on from: the text, logged as an error, goes to the
// client at once under code (kind 1), also as the current reply when reply is set; then
// the controller shuts down.
void FI_vPostAndShutDown(int code, const char* text, bool reply);

// Records that the record of a type now comes from its section (a reload).
void FI_vSetConfigured(int type);
