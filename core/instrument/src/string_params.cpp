/*
 * Collects text parameter identifiers of the instrument block in a constant table. CISP_NONE ends
 * it, so a reader needs no count and new entries go before it.
 */
#include "instrument/string_params.h"

#include "blockgen/qv_instrument.h"

using namespace qv_instrument_param;

const CISP qv_instrument_string_params[] = {
    S1_Date,
    S3_User_Id,
    S3_Password,
    S3_Signing_Id,
    S3_Signing_Password,
    S3_Authorising_Id,
    S3_Authorising_Password,
    S3_Signing_Note,
    S3_Password_Encrypted,
    S3_Signing_Password_Encrypted,
    S3_Authorising_Password_Encrypted,
    S4_Name,
    S4_Version,
    S4_Bootrom,
    S7_Server_IP_Address,
    S7_Account_Username,
    S7_Account_Password,
    S7_Source_Path,
    CISP_NONE,
};
