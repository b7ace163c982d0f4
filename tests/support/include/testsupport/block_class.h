#pragma once
// One block instance driven as the engine drives it: set inputs, run N cycles, read outputs.
//
//   testsupport::BlockRun block(logic_or_CLASS_ID, 0);
//   block.set(logic_or_param::S0_Input3, 1.0f);
//   block.run(1);
//   EXPECT_EQ(block.get(logic_or_param::S0_Output), 1.0f);
//
// Parameters are named by their addresses of instance 0; the instance given to the constructor
// replaces it. Values are stored by the parameter database's own store step (no limit checks,
// no Effects), so the block sees exactly what a wire or a write would leave in its data.
#include "model/cisp.h"
#include "param/value.h"

namespace testsupport {

class BlockRun {
public:
    BlockRun(u8 classId, u8 instance);

    // The parameter's address in this instance.
    CISP at(CISP instance0) const;
    // Stores a value given as a float (converted to the parameter's type as a write would); false
    // when the conversion refuses it.
    bool set(CISP param, f32 value);
    // Stores a value record already in the parameter's type.
    void set(CISP param, const ParamValue& value);
    // Runs the class's execute entry `cycles` times in `mode`, as the engine's cycle does.
    void run(int cycles, u8 mode = 0);
    // The parameter's value as a float (PA_Get_Value).
    f32 get(CISP param) const;

    u8* ram() const;
    u8* nv() const;

private:
    u8 classId_;
    u8 instance_;
};

}  // namespace testsupport
