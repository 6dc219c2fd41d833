// The chart library and its styles, loaded when the telemetry screen is first shown.
import 'uplot/dist/uPlot.min.css';

export { default } from 'uplot';
