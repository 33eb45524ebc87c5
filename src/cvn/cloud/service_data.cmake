# The service's origins (data/vexa/origins.json) and the getLayout document
# (data/vexa/get_layout.graphql) are read by the interface too; this writes both into one C++
# source, the document byte for byte. Sets cvn_service_data_source.
set(cvn_origins_json ${PROJECT_SOURCE_DIR}/data/vexa/origins.json)
set(cvn_get_layout_graphql ${PROJECT_SOURCE_DIR}/data/vexa/get_layout.graphql)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${cvn_origins_json} ${cvn_get_layout_graphql})
file(READ ${cvn_origins_json} cvn_origins_text)
foreach(cvn_origin production staging assets configurator)
  string(JSON cvn_origin_${cvn_origin} GET "${cvn_origins_text}" ${cvn_origin})
endforeach()
file(READ ${cvn_get_layout_graphql} cvn_get_layout_text)
string(FIND "${cvn_get_layout_text}" ")gql\"" cvn_get_layout_delimiter)
if(NOT cvn_get_layout_delimiter EQUAL -1)
  message(FATAL_ERROR "data/vexa/get_layout.graphql holds the raw-string delimiter )gql\"")
endif()
set(cvn_service_data_source ${CMAKE_BINARY_DIR}/generated/cvn/service_data.cpp)
file(CONFIGURE OUTPUT ${cvn_service_data_source} @ONLY CONTENT [=[
// Generated at configure time from data/vexa/origins.json and data/vexa/get_layout.graphql; do not edit.
#include "cvn/cloud/layout_document.h"
#include "cvn/cloud/service.h"

namespace cvn::cloud {

constinit const std::string_view kGetLayoutDocument = R"gql(@cvn_get_layout_text@)gql";

const Origins& default_origins() {
  static const Origins origins{
      .production = "@cvn_origin_production@",
      .staging = "@cvn_origin_staging@",
      .assets = "@cvn_origin_assets@",
      .startup_data = "@cvn_origin_configurator@/corvane-startup-data.json",
      .configurator = "@cvn_origin_configurator@",
  };
  return origins;
}

}  // namespace cvn::cloud
]=])
