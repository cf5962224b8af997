// Internal to the front door: lets the load notification fill the slots.
#ifndef ZELIOSTUB_FRONT_SLOTS_H
#define ZELIOSTUB_FRONT_SLOTS_H

namespace zel::front {

// Puts the standard pair in both slots, create slot first.
void installStandardPair();

} // namespace zel::front

#endif
