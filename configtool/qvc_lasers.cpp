// Lasers dialog: the laser chassis, the number of lasers and, per laser, its model and
// channel, with the model's fixed operating values.
#include <string>
#include <vector>

#include "configtool/qvc_dialogs.h"
#include "configtool/qvc_prompt.h"

namespace {

// Section that holds the chassis type, the laser count and the expander positions.
constexpr const char* kLaserConfiguration = "Laser Configuration";

// Chassis type is the value stored as "Chassis Type" and the value kModels' chassis field is
// matched against; maxLasers bounds both the number of lasers and each laser's channel.
struct Chassis {
  int type;
  int maxLasers;
  const char* expanderPositions;
  const char* modelFormat;  // menu line of one model: number and text
};

// The X4 format pads the number to two digits because its model numbers run from 6 to 19, while
// PWX numbers are single digits.
constexpr Chassis kPwx = {2, 3, "4", "    %d. %s\n"};
constexpr Chassis kX4 = {3, 4, "1", "   %2d. %s\n"};

// A laser model; the description is also its menu text. factoryChannel 0: the laser's number.
struct LaserModel {
  // Number is the menu answer and the value stored as the laser's "Type". Each number appears once
  // in kModels, and findModel also requires the chassis to match.
  int number;
  int chassis;
  const char* description;
  const char* name;
  const char* wavelength;
  const char* bandpass;
  const char* maxPowerMw;
  const char* minPowerPct;
  const char* maxPowerPct;
  const char* powerChangeDelay;
  const char* controlMethod;
  const char* minMilliVolts;
  const char* maxMilliVolts;
  const char* strobePolarity;  // nullptr: not a strobed laser
  const char* strobeTime;
  int factoryChannel;
};

// The USB chassis' lasers share their drive values.
constexpr LaserModel x4Laser(int number, const char* description, const char* name, const char* bandpass,
                             const char* maxPowerMw, const char* minPowerPct) {
  // Every X4 model gets chassis 3, its name as its wavelength, 100.0 maximum percent, a 3.0 delay,
  // continuous control, 0.0 millivolt limits, no strobe, and factoryChannel 0.
  return {number, 3, description, name, name, bandpass, maxPowerMw, minPowerPct,
          "100.0", "3.0", "Continuous", "0.0", "0.0", nullptr, nullptr, 0};
}

// The order here is the order of the menu. No model has number 8, so an answer of 8 is never
// accepted.
const LaserModel kModels[] = {
    {1, 2, "Point Source iFLEX 2000 405/10, 406 nm", "406 nm", "406", "1", "20", "10.", "100.", "1.", "Continuous",
     "4095", "1", nullptr, nullptr, 1},
    {2, 2, "Coherent Sapphire, 488 nm", "488", "488", "0.1", "20", "10.", "100.", "1.", "Continuous", "1", "2048",
     nullptr, nullptr, 2},
    {3, 2, "Coherent Compass 215M, 532 nm (rare)", "532", "532", "0.1", "20", "5.", "100.", "40.", "Strobed", "25",
     "4095", "0", ".1", 0},
    {4, 2, "BWTEK OEM 532-20 Analog, 532 nm", "532", "532", "0.1", "21", "1.", "100.", "4.", "Continuous", "100",
     "1500", nullptr, nullptr, 3},
    {5, 2, "OZ Optics OZ-1000, 410 nm (rare)", "410", "410", "1", "20", "10.", "100.", "1.", "Continuous", "4095", "1",
     nullptr, nullptr, 0},
    x4Laser(6, "Coherent Cube 405-50E, 405 nm", "405", "10.0", "100", "10.0"),
    x4Laser(7, "Coherent Sapphire 488 LP 50 mW, 488 nm", "488", "4", "50", "10.0"),
    x4Laser(9, "Coherent Sapphire 561 LP, 561 nm", "561", "4", "50", "10.0"),
    x4Laser(10, "Coherent Sapphire 514 LP, 514 nm", "514", "4", "50", "10.0"),
    x4Laser(11, "Coherent Cube 640-100C, 640 nm", "640", "9", "100", "10.0"),
    x4Laser(12, "MPB VFL-P-300-642, 642 nm", "642", "1", "300", "20.0"),
    x4Laser(13, "Vortran Stradus 405-100, 405 nm", "405", "5", "100", "1.0"),
    x4Laser(14, "Vortran Stradus 445-100, 445 nm", "445", "5", "100", "1.0"),
    x4Laser(15, "Coherent Sapphire 488 LP 100 mW, 488 nm", "488", "4", "100", "10.0"),
    x4Laser(16, "Coherent Sapphire 514 LP 100 mW, 514 nm", "514", "4", "100", "10.0"),
    x4Laser(17, "Coherent Sapphire 568 LP 50 mW, 568 nm", "568", "4", "50", "10.0"),
    x4Laser(18, "Coherent Sapphire 568 LP 100 mW, 568 nm", "568", "4", "100", "10.0"),
    x4Laser(19, "Coherent Sapphire 568 LP 150 mW, 568 nm", "568", "4", "150", "10.0"),
};

// Returns nullptr for a number that is unknown or belongs to the other chassis. For example,
// number 6 with kPwx gives nullptr.
const LaserModel* findModel(const Chassis& chassis, int number) {
  for (const LaserModel& m : kModels)
    if (m.number == number && m.chassis == chassis.type) return &m;
  return nullptr;
}

const LaserModel& askModel(CT_Tool& t, const Chassis& chassis, int laser, int present) {
  // The default shown is the one Enter takes: a stored model of another chassis is none.
  if (!findModel(chassis, present)) present = -1;
  // The check passed to the menu accepts only numbers that findModel resolves for this chassis,
  // which the dereference on the return line depends on.
  int number = CT_iAskMenu(
      t.con,
      [&] {
        // The menu lists only this chassis' models, in kModels order.
        t.con.print("\nLaser Number %d: \n", laser);
        for (const LaserModel& m : kModels)
          if (m.chassis == chassis.type) t.con.print(chassis.modelFormat, m.number, m.description);
      },
      present, [&](int answer, int&) { return findModel(chassis, answer) != nullptr; });
  return *findModel(chassis, number);
}

void configureLaser(CT_Tool& t, const Chassis& chassis, int laser) {
  // The section name is "Laser 1", "Laser 2" and so on, which ties each laser to its position.
  std::string section = CT_sFormat("%s %d", "Laser", laser);
  const char* sec = section.c_str();
  // When the key is missing this is 0, and 0 never matches a model because model numbers start at
  // 1.
  const int stored = CT_iReadInt(t.ini(), sec, "Type", 0);
  const LaserModel& model = askModel(t, chassis, laser, stored);
  // Kept is true only when the operator picks the same model that the file already held.
  const bool kept = model.number == stored;

  // Example: model 2 on laser 1 gets factory channel 2, while an X4 model (factoryChannel 0) on
  // laser 3 gets factory channel 3.
  int factory = model.factoryChannel ? model.factoryChannel : laser;
  int status = 0;
  int present = CT_iReadInt(t.ini(), sec, "Channel", 0, &status);
  // A stored channel the chassis does not have is not offered: the factory channel is.
  if (status != 0 || present < 1 || present > chassis.maxLasers) present = factory;
  int channel = CT_iAskRange(
      t.con, [&] { t.con.print("\nLaser %d Channel (factory: %d) [%d]: ", laser, factory, present); }, present, 1,
      chassis.maxLasers, "Invalid laser channel. Try again.\n", 0);

  int added = 0;
  // The result of adding the section is not checked here.
  CT_iAddSectionIfMissing(t.con, sec, t.ini(), &added);
  CT_iWriteDecidedInt(t.ini(), sec, "Type", model.number);
  CT_iWriteDecidedInt(t.ini(), sec, "Channel", channel);
  // A laser kept as it was keeps its operating values (power limits, delays, name): only a
  // new model brings the model's own.
  CT_vWriteKeys(t.ini(), sec,
                {{"Name", model.name},
                 {"Description", model.description},
                 {"Wavelength", model.wavelength},
                 {"Bandpass", model.bandpass},
                 {"Maximum Power (mw)", model.maxPowerMw},
                 {"Minimum Power (pct)", model.minPowerPct},
                 {"Maximum Power (pct)", model.maxPowerPct},
                 {"Power Change Delay", model.powerChangeDelay},
                 {"Max Dormant Time", "1800."},
                 {"Control Method", model.controlMethod},
                 {"Min MilliVolts", model.minMilliVolts},
                 {"Max MilliVolts", model.maxMilliVolts},
                 {"Strobe Polarity", model.strobePolarity},
                 {"Strobe Time", model.strobeTime}},
                kept);
}

}  // namespace

// Reads the stored chassis and laser count as defaults, asks for the chassis, and then either
// writes zeros and stops, or asks for the count and writes the section before configuring each
// laser. Every path returns 0.
int CT_iConfigureLasers(CT_Tool& t) {
  const char* ini = t.ini();
  int present = CT_iReadInt(ini, kLaserConfiguration, "Chassis Type", 0);
  int lasers = CT_iReadInt(ini, kLaserConfiguration, "Number Of Lasers", 0);
  // The answer is kept in the shared state t.st for the dialogs that run after this one.
  t.st.laserChassisType =
      CT_iAskMenuLines(t.con, "\nLaser Chassis Type: \n",
                       {{"    %d. None\n", 0}, {"    %d. PWX Chassis\n", 2}, {"    %d. X4 Chassis (USB)\n", 3}},
                       present, "Invalid answer. Try again.\n");
  // Choosing None writes zeros here and leaves any existing "Laser N" sections untouched.
  if (t.st.laserChassisType == 0) {
    CT_iWriteDecided(ini, kLaserConfiguration, "Chassis Type", "0");
    CT_iWriteDecided(ini, kLaserConfiguration, "Number Of Lasers", "0");
    return 0;
  }
  // The menu offers only 0, 2 and 3, and 0 has already returned, so any answer other than 2 means
  // X4.
  const Chassis& chassis = t.st.laserChassisType == 2 ? kPwx : kX4;

  lasers = CT_iAskRange(
      t.con,
      [&] {
        t.con.print("\n");
        t.con.print("Number of Lasers (1-%d) [%d]? ", chassis.maxLasers, lasers);
      },
      lasers, 1, chassis.maxLasers, "Invalid number of lasers. Try again.\n", 0);

  int added = 0;
  // When the section cannot be added, the error is printed but the function still returns 0.
  if (CT_iAddSectionIfMissing(t.con, kLaserConfiguration, ini, &added) != 0) {
    t.con.printError("Unable to add laser configuration section (%s).\n", kLaserConfiguration);
    return 0;
  }
  CT_iWriteDecidedInt(ini, kLaserConfiguration, "Number Of Lasers", lasers);
  CT_iWriteDecidedInt(ini, kLaserConfiguration, "Chassis Type", chassis.type);
  // The stored expander count is kept only when the chassis type is unchanged; otherwise the
  // chassis' value is written (4 for PWX, 1 for X4).
  CT_iWriteSetting(ini, kLaserConfiguration, "Number of Expander Positions", chassis.expanderPositions,
                   chassis.type == present);
  // One trigger input per camera, and one for the fast camera control.
  if (chassis.type == 3)
    CT_iWriteDecidedInt(ini, kLaserConfiguration, "Input Triggers",
                        t.numberOfCameras() + (t.st.cameraControlModel ? 1 : 0));

  // Lasers are configured in order from 1 to the count. Sections numbered above the new count are
  // not removed here.
  for (int laser = 1; laser <= lasers; ++laser) configureLaser(t, chassis, laser);
  return 0;
}
