#pragma once

// The runtime for compiled Core ML model folders ("name.mlmodelc"): load a model on one function,
// read its description, run predictions on the CPU.
//
// How the platform's interface maps onto it:
//   MLModelConfiguration (computeUnits, functionName)  ModelConfiguration
//   MLModel(contentsOf:configuration:)                  Model::load
//   MLModel.modelDescription                            Model::modelDescription
//   MLFeatureDescription / MLMultiArrayConstraint       FeatureDescription / MultiArrayConstraint
//   MLMultiArrayShapeConstraint (.range)                MultiArrayConstraint::sizeRanges
//   MLMultiArray (shape, strides, dataType)             MultiArray (a shared handle, like the
//                                                       platform's reference type)
//   MLDictionaryFeatureProvider                         FeatureDictionary
//   MLPredictionOptions.outputBackings                  PredictionOptions::outputBackings
//   prediction(from:options:)                           Model::prediction (synchronous)
//   prediction(from:options:) async                     Model::prediction with a completion,
//                                                       Model::predictionAsync; awaited at once:
//                                                       Model::predictionAwaited
//   featureValue(for:) of the result                    FeatureDictionary::find (absent: the
//                                                       program has no such output)
//   NSError from Core ML                                ModelError (kind and message)
//   MLModel.compileModel(at:)                           compileModel (ModelCompiler.hpp): an
//                                                       uncompiled sound classifier into a
//                                                       compiled folder in a private directory
#include "MLRuntime/Float16.hpp"
#include "MLRuntime/Model.hpp"
#include "MLRuntime/ModelCompiler.hpp"
#include "MLRuntime/ModelError.hpp"
#include "MLRuntime/MultiArray.hpp"
