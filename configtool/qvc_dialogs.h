#pragma once
// The steps of the tool's dialog sequence, in the order the run calls them. Each step
// takes the run (console, files, state), writes its answers into the files at once and
// returns a status the run does not stop on.
#include "configtool/qvc_tool.h"

// Stage motor system, inactivity time-out, microscope type (qvc_microscope.cpp).
int CT_iConfigureMotorSystem(CT_Tool& t);
int CT_iConfigureInactivityTimeout(CT_Tool& t);
int CT_iConfigureMicroscope(CT_Tool& t);

// IO controller and illumination source (qvc_mic.cpp).
int CT_iConfigureMic(CT_Tool& t);
int CT_iConfigureIllumination(CT_Tool& t);

// Cameras with PVCAM.INI, buffer size and control model; and, later in the sequence, the
// per-camera default settings (qvc_cameras.cpp).
int CT_iConfigureCameras(CT_Tool& t);
int CT_iWriteCameraDefaults(CT_Tool& t);

// Stage type and the stage motor tables (qvc_stage.cpp).
int CT_iConfigureStage(CT_Tool& t);

// [Microscope Configuration] "Quorvane Model" from the microscope, first camera and stage.
int CT_iWriteQuorvaneModel(CT_Tool& t);

// Laser chassis, lasers and their models (qvc_lasers.cpp); the "Input Triggers" of the USB
// chassis count the cameras.
int CT_iConfigureLasers(CT_Tool& t);

// Fluorescence illuminator, focus board, laser light path and its motors
// (qvc_illuminator.cpp, writers in qvc_illuminator.h).
int CT_iConfigureIlluminator(CT_Tool& t);

// Illumination shutters (with the multiplex dialog, qvc_shutters.h) and the emission
// shutter (qvc_shutters.cpp).
int CT_iConfigureIlluminationShutters(CT_Tool& t);
int CT_iConfigureEmissionShutter(CT_Tool& t);

// Lamps, photosensor, keypad and joystick (qvc_lamps.cpp).
int CT_iConfigureLamps(CT_Tool& t);
int CT_iConfigurePhotosensor(CT_Tool& t);
int CT_iConfigureKeypad(CT_Tool& t);

// Emission, excitation and neutral-density wheels on their motor channels (qvc_wheels.cpp,
// one dialog each in qvc_wheels.h).
int CT_iConfigureFilterWheels(CT_Tool& t);

// Extra filter sets and the filter tables (qvc_filtersets.cpp, set writers in
// qvc_filtersets.h).
int CT_iConfigureFilterSets(CT_Tool& t);

// Mirror turret and its mirror units (qvc_mirrors.cpp, catalogue in
// qvc_mirror_catalogue.cpp).
int CT_iConfigureMirrorTurret(CT_Tool& t);
