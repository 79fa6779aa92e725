/*
 * Runs check_pipeline_pair over combinations of model types in the detector and classifier slots
 * and compares the outcome with a table. Either slot may be empty, but not both. A refused pair
 * reports both slots in the message, followed by the reason. When several reasons could apply, the
 * more specific one is given, and the general pairing text is left for pairs that no other reason
 * covers.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/classify.hpp"

namespace velmora {
namespace {

using testing::expect_error;
using T = ModelType;
using Slot = std::optional<ModelType>;

TEST(PipelineMatrix, EveryRow) {
    const Slot none;
    const std::string pairing = "classifier slot must be an image classifier and detector slot must be a detector";
    struct Row {
        Slot d, c;
        const char* expected;  // nullptr: the pair runs
    };
    // A classifier in the detector slot is refused whatever the other slot holds, even a detector,
    // and that reason comes before the general one. An overhead or audio detector runs alone but
    // not with a classifier.
    const Row rows[] = {
        {T::Detector, T::Classifier, nullptr},
        {T::Detector, none, nullptr},
        {none, T::Classifier, nullptr},
        {T::OverheadDetector, T::Classifier,
         "Incompatible pipeline: detector=Some(OverheadDetector), classifier=Some(Classifier): point detection "
         "produces dot, no crop"},
        {T::OverheadDetector, none, nullptr},
        {T::AudioDetector, T::Classifier,
         "Incompatible pipeline: detector=Some(AudioDetector), classifier=Some(Classifier): modality mismatch"},
        {T::AudioDetector, none, nullptr},
        {T::Classifier, T::Classifier,
         "Incompatible pipeline: detector=Some(Classifier), classifier=Some(Classifier): classifier cannot produce "
         "regions"},
        {T::Classifier, none,
         "Incompatible pipeline: detector=Some(Classifier), classifier=None: classifier cannot "
         "produce regions"},
        {T::Classifier, T::Detector,
         "Incompatible pipeline: detector=Some(Classifier), classifier=Some(Detector): classifier cannot produce "
         "regions"},
        {T::Detector, T::Detector, nullptr},  // filled below: the catch-all reason
        {none, T::Detector, nullptr},
        {T::AudioClassifier, T::Classifier,
         "Incompatible pipeline: detector=Some(AudioClassifier), classifier=Some(Classifier): audio classifiers are "
         "not supported by the Phase 4.2 pipeline matrix"},
        {none, T::AudioClassifier,
         "Incompatible pipeline: detector=None, classifier=Some(AudioClassifier): audio classifiers are not "
         "supported by the Phase 4.2 pipeline matrix"},
    };
    for (const Row& row : rows) {
        const Status status = check_pipeline_pair(row.d, row.c);
        // The two catch-all rows carry nullptr in the table, so they must be matched before the
        // nullptr branch, which would otherwise expect them to run. Comparing an empty slot with a
        // model type is simply false.
        if (row.d == T::Detector && row.c == T::Detector) {
            expect_error(status, ErrorKind::IncompatiblePipeline,
                         "Incompatible pipeline: detector=Some(Detector), classifier=Some(Detector): " + pairing);
        } else if (!row.d && row.c == T::Detector) {
            expect_error(status, ErrorKind::IncompatiblePipeline,
                         "Incompatible pipeline: detector=None, classifier=Some(Detector): " + pairing);
        } else if (row.expected == nullptr) {
            EXPECT_TRUE(status.has_value()) << status.error().message();
        } else {
            expect_error(status, ErrorKind::IncompatiblePipeline, row.expected);
        }
    }
    // With both slots empty the error kind differs as well, so this pair stands outside the table.
    expect_error(check_pipeline_pair(none, none), ErrorKind::EmptyPipeline, "Pipeline must contain at least one model");
}

}  // namespace
}  // namespace velmora
